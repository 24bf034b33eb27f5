// The home screen: power button, status and stage, the result panel, the choosers, the update
// badge and the announcements.
import type { Route } from '../frame/title-bar';

export interface HomeProps {
  compact: boolean;
  go: (route: Route) => void;
  // Compact layout: the location button opens the locations as a dialog.
  openLocations: () => void;
}

export function Home(_p: HomeProps) {
  return <div class="home" data-screen="home" />;
}
