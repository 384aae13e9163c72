// Puts the keyboard in the agent's composer. Called with true when the user
// has just made a conversation: the wish is kept in the session's storage
// for a short while, because opening the conversation reloads the page; each
// page that then loads calls it with false and honours a wish still fresh.
// The editor may come a moment after the page: it is looked for until the
// wish is stale.
function focusComposer(asked) {
  var key = 'zelqa.composer.focus';
  var until = 0;
  try {
    if (asked) sessionStorage.setItem(key, String(Date.now() + 10000));
    until = Number(sessionStorage.getItem(key) || 0);
  } catch (error) {
    until = asked ? Date.now() + 10000 : 0;
  }
  var look = function () {
    if (!(Date.now() < until)) return;
    var editor = document.querySelector('[data-composer-card] [contenteditable="true"]');
    if (editor && editor.getAttribute('aria-disabled') !== 'true') {
      editor.focus();
      return;
    }
    setTimeout(look, 100);
  };
  look();
}
