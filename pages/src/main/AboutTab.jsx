// The version line and feature cards are built on this root.
export function AboutTab() {
  return <div class="about-wrap" />;
}
