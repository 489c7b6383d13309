// Run options and starting runs; "运行" buttons stay disabled until openRunOptions exists.
'use strict';
