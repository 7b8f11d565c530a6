// Runs at document creation in the main world of the main frame, before the page's own
// scripts. Wrapped by the framework together with qwebchannel.js; @ORIGIN@ is the app origin.
if (location.origin === '@ORIGIN@' && !window.__PLUMTRAX_INTERNALS__) {
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;

  const ready = new Promise((resolve) => {
    const connect = () => {
      if (typeof qt === 'undefined' || !qt.webChannelTransport) {
        setTimeout(connect, 0);
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const bridge = channel.objects.ptBridge;
        const settle = (call, ok, text) => {
          if (!ok) {
            call.reject(text);
            return;
          }
          let value;
          try {
            value = JSON.parse(text);
          } catch (e) {
            call.reject(String(e));
            return;
          }
          call.resolve(value);
        };
        // A long answer comes in parts, each a message (and a task of the page) of its own; put
        // together as its last part comes, it is read in a task of its own, so that no task
        // holds the page for the whole answer.
        bridge.answer_part.connect((id, part) => {
          const call = pending.get(id);
          if (call) call.parts.push(part);
        });
        bridge.answered.connect((id, ok, last) => {
          const call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          if (!call.parts.length) {
            settle(call, ok, last);
            return;
          }
          call.parts.push(last);
          const text = call.parts.join('');
          setTimeout(() => settle(call, ok, text), 0);
        });
        bridge.callback.connect((handler, message) => {
          const entry = callbacks.get(handler);
          if (!entry) return;
          if (entry.once) callbacks.delete(handler);
          try {
            entry.fn(JSON.parse(message));
          } catch (e) {
            console.error(e);
          }
        });
        bridge.hello();
        resolve(bridge);
      });
    };
    connect();
  });

  const invoke = (cmd, args = {}) =>
    ready.then(
      (bridge) =>
        new Promise((resolve, reject) => {
          const id = nextCall++;
          pending.set(id, { resolve, reject, parts: [] });
          let text;
          try {
            text = JSON.stringify(args === undefined ? {} : args);
          } catch (e) {
            pending.delete(id);
            reject(String(e));
            return;
          }
          bridge.call = [id, String(cmd), text];
        }),
    );

  const transformCallback = (fn, once = false) => {
    const id = nextCallback++;
    callbacks.set(id, { fn, once: Boolean(once) });
    return id;
  };

  const listen = (event, handler) =>
    invoke('event:listen', { event, target: { kind: 'Any' }, handler: transformCallback(handler) }).then(
      (eventId) => () => invoke('event:unlisten', { event, eventId }),
    );

  Object.defineProperty(window, '__PLUMTRAX_INTERNALS__', {
    value: Object.freeze({ invoke, transformCallback }),
  });
  Object.defineProperty(window, '__PLUMTRAX__', {
    value: Object.freeze({ invoke, event: Object.freeze({ listen }) }),
  });
}
