// The web view's local storage, shared by the three pages. A refused read
// counts as no value; a refused write keeps the value in this page only.
export function readStorage(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // quota or policy: nothing to do
  }
}
