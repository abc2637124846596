// The settings groups are built on this root.
export function SettingsTab() {
  return <section />;
}
