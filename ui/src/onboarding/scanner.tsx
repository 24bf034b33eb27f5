// The QR scanner: image files, pasted images or text, and screen capture where the view offers it.
export function ScannerDialog(_p: { onClose: () => void }) {
  return null;
}
