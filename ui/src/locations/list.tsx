// The locations list: beside the page, inline under the home screen in narrow windows, or as the
// "change location" dialog of the compact home screen.

export interface LocationsProps {
  form: 'side' | 'inline' | 'dialog';
  narrow: boolean;
  // Told after a row was chosen (the dialog closes).
  onPicked?: () => void;
}

export function Locations(p: LocationsProps) {
  return <div class="locations" data-locations={p.form} />;
}
