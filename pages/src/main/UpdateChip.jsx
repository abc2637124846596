// Shows nothing until an update is offered; the updater hook comes here.
export function UpdateChip() {
  return null;
}
