'use strict';

// A first page until the wizard pages exist: it asks the program for the wizard and its version
// through the page bridge and shows both answers.
(() => {
  const bridge = window.__TARNWICK__ || window.__TARNWICK_INTERNALS__;
  const show = (id, text) => {
    document.getElementById(id).textContent = text;
  };
  const describe = (failure) => (typeof failure === 'string' ? failure : JSON.stringify(failure));

  if (!bridge) {
    show('status', 'No page bridge: this page runs inside the Tarnwick window.');
    return;
  }

  Promise.allSettled([bridge.invoke('wizard_get', {}), bridge.invoke('update_current_version', {})]).then(
    ([wizard, version]) => {
      show('wizard', wizard.status === 'fulfilled' ? JSON.stringify(wizard.value) : 'failed: ' + describe(wizard.reason));
      show('version', version.status === 'fulfilled' ? version.value : 'failed: ' + describe(version.reason));
      show('status', 'Answered by the program.');
      document.body.dataset.ready = 'true';
    },
  );
})();
