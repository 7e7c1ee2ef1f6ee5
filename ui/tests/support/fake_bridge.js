// The stand-in for the shell's window.korvana, installed before any page script runs. It
// records every call in window.__korvanaCalls and answers from a table of replies.
//   replies:    command -> JSON reply
//   rejections: command -> rejection value
//   held:       commands whose answer waits for window.__korvanaRelease(command)
// Anything else rejects the way the shell does for a command nothing answers. A test changes
// the answers later with window.__korvanaAnswer(command, {reply} | {rejection}) and holds or
// stops holding a command with window.__korvanaHold(command, bool). Desktop notifications are
// recorded in window.__notifications as {title, body, sound}.
export function installFakeBridge({ replies = {}, rejections = {}, held = [] }) {
  replies = { ...replies };
  rejections = { ...rejections };
  held = [...held];
  const calls = [];
  const listeners = new Map();
  const waiting = new Map();
  window.__korvanaCalls = calls;
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });

  const answer = (command) => {
    if (Object.hasOwn(replies, command)) return Promise.resolve(structuredClone(replies[command]));
    if (Object.hasOwn(rejections, command)) return Promise.reject(rejections[command]);
    return Promise.reject(`Command ${command} not found`);
  };

  window.korvana = {
    invoke(command, args) {
      calls.push({ kind: 'invoke', command, args: structuredClone(args ?? null) });
      if (!held.includes(command)) return answer(command);
      return new Promise((resolve) => {
        waiting.set(command, [...(waiting.get(command) ?? []), resolve]);
      }).then(() => answer(command));
    },
    listen(event, handler) {
      calls.push({ kind: 'listen', event });
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return Promise.resolve(() => {
        listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
      });
    },
  };

  // Releases the held calls of a command, all of them or only the oldest `count`.
  window.__korvanaRelease = (command, count = Infinity) => {
    const queue = waiting.get(command) ?? [];
    for (const resolve of queue.splice(0, count)) resolve();
    if (queue.length === 0) waiting.delete(command);
  };
  window.__korvanaHeldCount = (command) => (waiting.get(command) ?? []).length;
  window.__korvanaAnswer = (command, answer) => {
    delete replies[command];
    delete rejections[command];
    if (Object.hasOwn(answer, 'reply')) replies[command] = answer.reply;
    if (Object.hasOwn(answer, 'rejection')) rejections[command] = answer.rejection;
  };
  window.__korvanaHold = (command, on) => {
    held = held.filter((c) => c !== command);
    if (on) held.push(command);
  };

  window.__notifications = [];
  window.Notification = function Notification(title, options = {}) {
    window.__notifications.push({ title, body: options.body, sound: options.sound });
  };
  window.__korvanaEmitForTest = (event, payload) => {
    for (const handler of listeners.get(event) ?? []) handler({ event, payload });
  };
}

// Replies of a first run: no settings yet, nothing registered.
export const FIRST_RUN_REPLIES = {
  get_app_version: '3.0.1',
  get_config_path_command: '/root/.config/korvana-printer/config.json',
  get_app_identifier: 'com.korvana.printer',
  get_config: { domainUrl: '', key: '' },
  get_environment_domain_url: '',
  check_for_updates: { success: true, has_update: false, current_version: '3.0.1' },
  is_autostart_enabled: { success: true, enabled: false },
  get_latest_logs: [],
};
