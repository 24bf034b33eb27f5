// The map vite.config.ts builds: lower-case country code to the URL of its flag picture.
declare module 'virtual:country-flags' {
  const files: Record<string, string>;
  export default files;
}
