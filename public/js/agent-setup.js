// The "#connect" connection guide. Until it registers the "connect" view the page says it is not
// open yet.
'use strict';
