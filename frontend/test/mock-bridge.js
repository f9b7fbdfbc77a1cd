// A scripted stand-in for the shell's bridge (window.talvox), injected before the page
// loads. It records every call, answers from scripted outcomes and emits events on demand.
// Runs in the page; configured through the argument given to addInitScript.
(config) => {
  const mock = {
    calls: [],
    opened: [],
    handlers: {},
    sticky: Object.assign({}, config.results || {}),
    queued: Object.assign({}, config.queued || {}),
    pending: {},
    oscillators: 0,
    audioContexts: 0,
    consoleErrors: [],
    // What the backend keeps between calls and across rooms, as the engine does: the
    // microphone's mute and the two volumes of the open devices.
    backend: { muted: false, volume: 1, micVolume: 1, settings: {} },
    // outcome: { value } | { error: text } | { reject: anyValue } | { pending: true },
    // optionally with emit: [[eventName, payload], ...] delivered before the answer.
    set(method, outcome) { this.sticky[method] = outcome; },
    queue(method, outcomes) { this.queued[method] = (this.queued[method] || []).concat(outcomes); },
    emit(name, payload) {
      for (const fn of this.handlers[name] || []) fn(payload);
    },
    callsOf(method) { return this.calls.filter((c) => c.method === method).map((c) => c.args); },
    // Settles the oldest pending call of a method.
    settle(method, outcome) {
      const list = this.pending[method] || [];
      const p = list.shift();
      if (p) p(outcome);
    },
  };

  function answer(method, outcome, resolve, reject) {
    for (const [name, payload] of outcome.emit || []) mock.emit(name, payload);
    if ('error' in outcome) reject(new Error(outcome.error));
    else if ('reject' in outcome) reject(outcome.reject);
    else resolve(outcome.value === undefined ? null : JSON.parse(JSON.stringify(outcome.value)));
  }

  if (config.bridge !== false) {
    window.talvox = {
      methods: config.methods,
      call(method, ...args) {
        mock.calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
        if (method === 'SetMuted') mock.backend.muted = args[0] === true;
        if (method === 'SetVolume') mock.backend.volume = args[0];
        if (method === 'SetMicVolume') mock.backend.micVolume = args[0];
        if (method === 'SaveSettings') {
          for (const [k, v] of Object.entries(args[0] || {})) {
            if (v === null) delete mock.backend.settings[k];
            else mock.backend.settings[k] = JSON.parse(JSON.stringify(v));
          }
        }
        const q = mock.queued[method];
        const outcome = (q && q.length ? q.shift() : mock.sticky[method]) || { value: null };
        return new Promise((resolve, reject) => {
          if (outcome.pending) {
            (mock.pending[method] = mock.pending[method] || []).push((o) => answer(method, o, resolve, reject));
            return;
          }
          answer(method, outcome, resolve, reject);
        });
      },
      on(name, fn) {
        (mock.handlers[name] = mock.handlers[name] || []).push(fn);
      },
      openURL(address) {
        mock.opened.push(address);
        return Promise.resolve();
      },
    };
  }

  // Count chimes without silencing them: one oscillator per tone.
  const Original = window.AudioContext;
  if (Original) {
    window.AudioContext = class extends Original {
      constructor(...args) {
        super(...args);
        mock.audioContexts++;
      }
      createOscillator() {
        mock.oscillators++;
        return super.createOscillator();
      }
    };
  }

  const origError = console.error.bind(console);
  console.error = (...args) => {
    mock.consoleErrors.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(' '));
    origError(...args);
  };

  window.__mock = mock;
}
