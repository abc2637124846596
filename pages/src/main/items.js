// The Home tab's list of recent items: newest first, one row per id, at most
// HOME_RECENT_LIMIT rows.
export const HOME_RECENT_LIMIT = 50;
// Encrypted clipboard texts travel as "bkv1.<nonce>.<ciphertext>".
export const ENCRYPTED_PREFIX = 'bkv1.';
// Items this device pushed carry ids "local-<ms>-<n>"; the service's list
// holds them under ids of its own.
export const LOCAL_ID_PREFIX = 'local-';

export const isItem = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

export function isEncrypted(item) {
  return typeof item.text_content === 'string' && item.text_content.startsWith(ENCRYPTED_PREFIX);
}

// A live item goes first; an older row with its id goes.
export function prependItem(items, item) {
  return [item, ...items.filter((old) => old.id !== item.id)].slice(0, HOME_RECENT_LIMIT);
}

// The service's history replaces this device's own pushes and every item it
// lists itself; items seen only live stay in front of it.
export function mergeHistory(items, history) {
  const listed = new Set(history.map((item) => item.id));
  const kept = items.filter(
    (item) => !(typeof item.id === 'string' && item.id.startsWith(LOCAL_ID_PREFIX)) && !listed.has(item.id),
  );
  return [...kept, ...history].slice(0, HOME_RECENT_LIMIT);
}

// Outside values shown as text: a missing one shows nothing.
export function asText(value) {
  if (typeof value === 'string') return value;
  return value === null || value === undefined ? '' : String(value);
}

// What a row shows of an item that is not encrypted: its text, or its kind in
// square brackets when it has none (an image).
export function itemText(item) {
  const text = item.text_content;
  return text === null || text === undefined ? `[${asText(item.content_type)}]` : asText(text);
}
