// Agent clients as detected on this computer (connection guide).
'use strict';
