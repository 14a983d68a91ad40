// Section 3 of the page script: the catalogue install bridge.
// Reserved: its content is added with the catalogue install feature. It runs
// after the speech bridge and the scope guard.
(function () {
  "use strict";
})();
