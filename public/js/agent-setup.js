// The "#connect" connection guide. Until it exists the page says it is not open yet.
'use strict';
