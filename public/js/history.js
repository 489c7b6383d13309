// Run history panel of the workflow page; until the "history" view is registered the panel says so.
'use strict';
