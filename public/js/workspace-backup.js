// Workspace transfer ("工作区迁移"): export and import; the footer button stays disabled until the
// "workspace-transfer" action is registered.
'use strict';
