// The page's code uses the browser's Web Crypto; Node.js has it as a global only from 19 on.
import { webcrypto } from 'node:crypto';

globalThis.crypto ??= webcrypto;
