// Filled in by its own issue; until then the chunk exists and renders nothing.
export default function SettingsScreen(_props: Record<string, unknown>) {
  return null;
}
