// Ignoring runs that need attention ("忽略记录"); the button stays disabled until openPendingRuns exists.
'use strict';
