// The dialog of one remote device, opened from its canvas node (the node id is the key of
// `canvas_layout`).
export interface DeviceDialogProps {
  nodeId: string;
  onClose: () => void;
}

export function DeviceDialog(_props: DeviceDialogProps) {
  return null;
}
