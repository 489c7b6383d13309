// The "#credentials" page and credential windows. Until it exists the page says it is not open yet.
'use strict';
