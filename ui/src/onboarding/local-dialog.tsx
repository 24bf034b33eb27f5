// Adding WireGuard configurations: pasted text or files, each sent to import_local_configs.
export function LocalConfigDialog(_p: { onClose: () => void }) {
  return null;
}
