// Run history panel of the workflow page; until renderHistoryPanel exists the panel says so.
'use strict';
