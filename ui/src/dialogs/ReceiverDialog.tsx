// The dialog of one local receiver, opened from its canvas node.
export interface ReceiverDialogProps {
  receiverId: string;
  onClose: () => void;
}

export function ReceiverDialog(_props: ReceiverDialogProps) {
  return null;
}
