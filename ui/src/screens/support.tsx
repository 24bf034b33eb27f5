// Filled in by its own issue; until then the chunk exists and renders nothing.
export default function SupportScreen(_props: Record<string, unknown>) {
  return null;
}
