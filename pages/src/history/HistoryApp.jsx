// The picker's header, list and footer are built on this root.
export function HistoryApp() {
  return <div class="hist-wrap" />;
}
