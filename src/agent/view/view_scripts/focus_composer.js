// Puts the keyboard in the agent's composer. Called with the conversation's
// id when the user has just made or reopened a blank conversation, and with
// null on each page load.
// When the page is about to reload to show that conversation (opening it
// marked the page so), the wish waits in the session's storage for the page
// that loads next, however long that takes; the first page that loads takes
// it out, and honours it when it shows that conversation, so that no later
// load inherits it. Otherwise this page honours it at once.
// The editor may come, or become editable, a while after the page: it is
// waited for until the user presses a key or a button first.
function focusComposer(requested) {
  var key = 'zelqa.composer.focus';
  var shown = function () {
    try {
      var stored = JSON.parse(localStorage.getItem('dsh.sessions.current'));
      if (stored && typeof stored === 'object') {
        return stored.subagentAddress ? stored.subagentAddress.childSessionId : stored.sessionId;
      }
    } catch (error) {
      // An unreadable selection shows no conversation that was asked for.
    }
    return null;
  };
  var wanted = null;
  try {
    if (requested !== null && window.__zelqaOpening) {
      sessionStorage.setItem(key, JSON.stringify({ sessionId: requested }));
      return;
    }
    if (requested !== null) {
      wanted = requested;
      sessionStorage.removeItem(key);
    } else {
      var stored = JSON.parse(sessionStorage.getItem(key));
      wanted = stored && typeof stored.sessionId === 'string' ? stored.sessionId : null;
      // A page that shows another conversation is about to be sent to the
      // one asked for: the wish stays for the page after it.
      if (wanted !== null && wanted !== shown()) return;
      sessionStorage.removeItem(key);
    }
  } catch (error) {
    // Without the storage only this page can be served.
    wanted = requested;
  }
  if (wanted === null || wanted !== shown()) return;
  var watcher = null;
  var stop = function () {
    if (watcher) watcher.disconnect();
    removeEventListener('keydown', stop, true);
    removeEventListener('pointerdown', stop, true);
  };
  var look = function () {
    var editor = document.querySelector('[data-composer-card] [contenteditable="true"]');
    if (!editor || editor.getAttribute('aria-disabled') === 'true') return false;
    stop();
    editor.focus();
    return true;
  };
  if (look()) return;
  watcher = new MutationObserver(look);
  watcher.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ['contenteditable', 'aria-disabled'],
  });
  addEventListener('keydown', stop, true);
  addEventListener('pointerdown', stop, true);
}
