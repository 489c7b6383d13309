// Shared pieces of the management pages (credentials and connection guide).
'use strict';
