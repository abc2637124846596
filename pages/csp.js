// The two content-security policies the program sends with every page
// document. The program appends one hash source per script of the build to
// script-src of the production policy; `withScriptHashes` does the same for
// the browser tests and the benchmark.
import { createHash } from 'node:crypto';

export const PRODUCTION_CSP =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";

export const DEVELOPMENT_CSP =
  "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; font-src 'self' data:; " +
  "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; " +
  "connect-src 'self' ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420";

export function hashSource(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// Appends the hash sources to the script-src directive, as the page table does.
export function withScriptHashes(policy, hashSources) {
  return policy
    .split('; ')
    .map((d) => (d.startsWith('script-src ') ? [d, ...hashSources].join(' ') : d))
    .join('; ');
}
