// The page's side of the shell's bridge. The shell injects window.korvana at document start;
// these wrappers keep the rest of the page independent of how it got there.

function bridge() {
  const korvana = typeof window !== 'undefined' ? window.korvana : undefined;
  if (!korvana || typeof korvana.invoke !== 'function') return null;
  return korvana;
}

// Resolves with the command's JSON reply; rejects with the command's error value (a text).
export function invoke(command, args = {}) {
  const korvana = bridge();
  if (!korvana) return Promise.reject('Command bridge is not available');
  try {
    return Promise.resolve(korvana.invoke(command, args ?? {}));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes handler({event, payload}) to an application event; resolves to an unlisten function.
export function listen(eventName, handler) {
  const korvana = bridge();
  if (!korvana || typeof korvana.listen !== 'function') {
    return Promise.reject('Event bridge is not available');
  }
  try {
    return Promise.resolve(korvana.listen(eventName, handler));
  } catch (error) {
    return Promise.reject(error);
  }
}
