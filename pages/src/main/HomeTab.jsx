// The Home tab's list, hero and banners are built on this root.
export function HomeTab() {
  return <section />;
}
