// Asks for the user's attention on the desktop's main window while the
// agent's interface waits for an approval, and ends the request when the
// last waiting approval is settled or the page goes away.
(function () {
  'use strict';
  if (window.top !== window || window.__zelqaApprovalRequested) return;

  var pending = new Set();
  // Requests go out one after another, in the order they were made.
  var queue = Promise.resolve();

  function send(start) {
    var bridge = window.zelqa;
    if (!bridge || typeof bridge.invoke !== 'function') return undefined;
    return bridge.invoke('plugin:window|request_user_attention', {
      label: 'main', value: start ? { type: 'Critical' } : null,
    });
  }

  function request(start) {
    queue = queue.then(function () {
      // A start whose approvals all settled before its turn is not sent.
      if (start && pending.size === 0) return undefined;
      return send(start);
    }).catch(function () {});
  }

  Object.defineProperty(window, '__zelqaApprovalRequested', {
    value: function (promise) {
      if (!promise || typeof promise.then !== 'function' || pending.has(promise)) return;
      pending.add(promise);
      request(true);
      var settle = function () {
        if (!pending.delete(promise)) return;
        if (pending.size === 0) request(false);
      };
      Promise.resolve(promise).then(settle, settle);
    },
  });

  window.addEventListener('pagehide', function () {
    if (pending.size === 0) return;
    pending.clear();
    // At once: the page is going, and a start still queued now finds
    // nothing pending and is not sent.
    try {
      var sent = send(false);
      if (sent && typeof sent.catch === 'function') sent.catch(function () {});
    } catch (error) {
      // Nothing to end it with.
    }
  });
})();
