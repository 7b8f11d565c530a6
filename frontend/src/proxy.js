// The service wrapper shared by the tasks board and the quick chat: one proxy command,
// an HTTP failure status turned into one message.
import { invoke, errorText } from './bridge.js';

/** The message for a ProxyResult that failed: the reply's `error`, else "HTTP {status}". */
export function proxyFailureText(result) {
  const json = result && result.json;
  const error = json && typeof json === 'object' ? json.error : undefined;
  if ((typeof error === 'string' && error !== '') || typeof error === 'number') return String(error);
  return `HTTP ${result && result.status}`;
}

/** Builds `api(method, path, body?)` over a proxy command; resolves with the reply JSON. */
export function makeProxyApi(command) {
  return async function api(method, path, body) {
    const args = { method, path };
    if (body !== undefined) args.body = body;
    let result;
    try {
      result = await invoke(command, { args });
    } catch (err) {
      throw new Error(errorText(err));
    }
    if (result && Number(result.status) >= 400) throw new Error(proxyFailureText(result));
    const json = result ? result.json : undefined;
    return json === undefined || json === null ? {} : json;
  };
}
