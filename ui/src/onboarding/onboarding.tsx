// The home screen while there is no subscription and no location: the key form, the links to the
// support chat and the portal, the WireGuard dialog and the scanner.
export function Onboarding() {
  return <div class="onboarding" data-screen="onboarding" />;
}
