// Workspace transfer ("工作区迁移"): export and import; the footer button stays disabled until openWorkspaceTransfer exists.
'use strict';
