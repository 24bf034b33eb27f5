// The routing import: a routing link previewed with happ_routing_preview and applied as the routing
// and the two DNS addresses.
export function RoutingImportDialog(_p: { text?: string; onClose: () => void }) {
  return null;
}
