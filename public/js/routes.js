// The workbench API routes that the program serves today. An action whose route is not listed
// stays disabled (TW.actions.ready); the API contract test checks this list against the
// program, both ways, so a route that lands or goes away cannot leave a control wrong.
'use strict';

TW.routes = new Set([
  'GET /api/state',
  'GET /api/trash',
  'POST /api/trash/{id}/restore',
  'POST /api/trash/{id}/purge',
  'POST /api/workflows/{id}/rename',
  'POST /api/workflows/{id}/delete',
  'POST /api/workflows/{id}/publish',
  'POST /api/workflows/{id}/schedule',
  'POST /api/workflows/{id}/webhook',
  'POST /api/workflows/{id}/webhook/address',
  'POST /api/workflows/{id}/run',
  'GET /api/workflows/{id}/manual-defaults',
  'GET /api/workflows/{id}/runs',
  'GET /api/workflows/{id}/pending-runs',
  'POST /api/runs/ignore',
  'GET /api/runs/{id}',
  'POST /api/runs/{id}/resume',
  'POST /api/runs/{id}/stop',
  'GET /api/runs/{id}/retry-options',
  'POST /api/runs/{id}/retry',
  'GET /api/runs/{id}/steps/{node}/output',
  'GET /api/runs/{id}/files/{name}',
  'GET /api/credentials',
  'POST /api/credentials',
  'POST /api/credentials/unlock',
  'POST /api/credentials/{id}/value',
  'GET /api/credentials/{id}/usage',
  'POST /api/credentials/{id}/delete',
  'POST /api/workspace/export',
  'POST /api/workspace/import',
  'POST /api/folder/open',
  'POST /api/quit',
]);
