// The popup's preview, actions and result are built on this root.
export function PopupApp() {
  return <main class="popup-wrap" />;
}
