// Makes the agent's interface show a conversation: its stored selection is
// replaced and the page reloaded, unless that conversation is the one shown.
function openChatSession(requested) {
  var key = 'dsh.sessions.current';
  var active = null;
  try {
    var stored = JSON.parse(localStorage.getItem(key));
    if (stored && typeof stored === 'object') {
      active = stored.subagentAddress ? stored.subagentAddress.childSessionId : stored.sessionId;
    }
  } catch (error) {
    active = null;
  }
  try {
    // A wish for the composer of another conversation is stale now.
    var wish = JSON.parse(sessionStorage.getItem('zelqa.composer.focus'));
    if (wish && wish.sessionId !== requested) sessionStorage.removeItem('zelqa.composer.focus');
  } catch (error) {
    // Nothing kept, or nothing to keep it in.
  }
  if (active === requested) return;
  try {
    localStorage.setItem(key, JSON.stringify({ sessionId: requested }));
  } catch (error) {
    // The interface reads the same storage after a reload: without the new
    // selection a reload would show the same page, and the desktop, which
    // asks again after every load, would reload it without end.
    return;
  }
  // What else is asked of this page is for the one that replaces it.
  window.__zelqaOpening = requested;
  location.reload();
}
