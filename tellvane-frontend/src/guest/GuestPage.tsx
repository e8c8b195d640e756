// Stand-in for the guest watch page until the media layer lands.
export function GuestPage({ code }: { code: string }) {
  return <main data-page="guest" data-code={code} />;
}
