// The brand this build carries: names, the adapter, the default accent and the provider's links.
export interface Brand {
  id: string;
  displayName: string;
  // The second word is drawn dimmed.
  wordmark: [string, string];
  productName: string;
  scheme: string;
  tunInterface: string;
  accent: string;
  supportUrl: string;
  siteUrl: string;
  // Only used to recognise the provider's update links and to show the update controls.
  update: { cdnHosts: [string, string]; cdnDir: string };
}

export const brand: Brand = {
  id: 'q58',
  displayName: 'Q58 VPN',
  wordmark: ['Q58', 'VPN'],
  productName: 'Q58 VPN',
  scheme: 'q58vpn',
  tunInterface: 'Q58',
  accent: 'q58',
  supportUrl: 'tg://resolve?domain=q58vpn_support',
  siteUrl: 'https://my.q58vpn.example/',
  update: { cdnHosts: ['cdn1.q58vpn.example', 'cdn2.q58vpn.example'], cdnDir: 'q58' },
};
