// WorkBuddy configuration page of the connection guide.
'use strict';
