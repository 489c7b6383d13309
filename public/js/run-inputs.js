// Run options and starting runs; "运行" buttons stay disabled until the "run" action is registered.
'use strict';
