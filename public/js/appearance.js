// Runs before the style sheet so the chosen scheme applies before the first paint.
(function () {
  'use strict';
  var KEY = 'tarnwheel.appearance';
  var CHOICES = ['light', 'dark', 'system'];

  function stored() {
    var value = null;
    try { value = window.localStorage.getItem(KEY); } catch (e) { value = null; }
    return CHOICES.indexOf(value) >= 0 ? value : 'system';
  }

  function apply(value) {
    document.documentElement.setAttribute('data-appearance', value);
    var select = document.getElementById('appearance');
    if (select && select.value !== value) select.value = value;
  }

  window.appearanceChoice = stored;
  window.setAppearance = function (value) {
    if (CHOICES.indexOf(value) < 0) value = 'system';
    try { window.localStorage.setItem(KEY, value); } catch (e) { /* private mode: this tab only */ }
    apply(value);
  };

  apply(stored());

  // Another tab changed the choice, or cleared storage (key null).
  window.addEventListener('storage', function (event) {
    if (event.key === KEY || event.key === null) apply(stored());
  });

  document.addEventListener('DOMContentLoaded', function () {
    var select = document.getElementById('appearance');
    if (!select) return;
    select.value = stored();
    select.addEventListener('change', function () { window.setAppearance(select.value); });
  });
})();
