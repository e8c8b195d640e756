// The guest watch page of `/convidado/$code`: a fresh entry form for each code of the address.
import { getRouteApi } from "@tanstack/react-router";
import { GuestEntryForm } from "./GuestEntryForm";

const route = getRouteApi("/convidado/$code");

export function GuestWatchPage() {
  const { code } = route.useParams();
  return <GuestEntryForm key={code} code={code.toUpperCase()} />;
}
