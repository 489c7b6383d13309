// The "#credentials" page and credential windows. Until it registers the "credentials" view the
// page says it is not open yet.
'use strict';
