// Ignoring runs that need attention ("忽略记录"); the button stays disabled until the
// "ignore-runs" action is registered.
'use strict';
