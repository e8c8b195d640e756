// The explore page: public communities by name, or suggestions while fewer than two characters
// are typed, each as a card that opens or joins the community.
import { useQueryClient } from "@tanstack/react-query";
import { Link } from "@tanstack/react-router";
import { CompassIcon, LoaderCircleIcon, SearchIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { errorText } from "../../lib/api";
import { buttonVariants, EmptyState, Input, Skeleton } from "../../ui";
import { socialQueryKeys, type Community } from "../api/model";
import { useCommunitySearch, useCommunitySuggestions } from "../api/queries";
import { CommunityTile } from "../shell/pieces";
import { JoinCommunityButton } from "./JoinCommunityButton";
import { useDebouncedValue } from "./useDebouncedValue";

export const searchDebounceMs = 400;
const MIN_QUERY = 2;

export function CommunityCard({ community }: { community: Community }) {
  const { t } = useTranslation();
  return (
    <article data-community={community.id} className="flex flex-col rounded-xl border bg-card p-4">
      <div className="flex items-center gap-3">
        <CommunityTile community={community} size="lg" />
        <div className="min-w-0 flex-1">
          <h3 className="truncate text-body font-semibold">{community.name}</h3>
          <p className="text-meta text-muted-foreground">{t("community.members", { count: community.memberCount ?? 0 })}</p>
        </div>
      </div>
      {community.description && (
        <p data-slot="community-description" className="mt-3 line-clamp-3 text-meta whitespace-pre-line text-soft">
          {community.description}
        </p>
      )}
      <div className="mt-auto flex justify-end pt-4">
        {community.role ? (
          <Link
            to="/comunidade/$id"
            params={{ id: community.id }}
            className={buttonVariants({ variant: "secondary", size: "sm" })}
            data-action="open-community"
          >
            {t("common.open")}
          </Link>
        ) : (
          <JoinCommunityButton community={community} />
        )}
      </div>
    </article>
  );
}

function PlaceholderCards() {
  return (
    <div aria-busy="true" className={GRID}>
      {[0, 1].map((i) => (
        <div key={i} data-slot="card-placeholder" className="rounded-xl border bg-card p-4">
          <div className="flex items-center gap-3">
            <Skeleton className="size-12 rounded-xl bg-secondary" />
            <div className="flex flex-1 flex-col gap-2">
              <Skeleton className="h-3.5 w-2/3 bg-secondary" />
              <Skeleton className="h-3 w-1/3 bg-secondary" />
            </div>
          </div>
          <Skeleton className="mt-4 h-3 w-full bg-secondary" />
          <div className="mt-4 flex justify-end">
            <Skeleton className="h-8 w-36 bg-secondary" />
          </div>
        </div>
      ))}
    </div>
  );
}

const GRID = "grid grid-cols-[repeat(auto-fill,minmax(260px,1fr))] gap-3";

function Cards({ communities }: { communities: Community[] }) {
  return (
    <div className={GRID}>
      {communities.map((community) => (
        <CommunityCard key={community.id} community={community} />
      ))}
    </div>
  );
}

export function ExploreView() {
  const { t } = useTranslation();
  const qc = useQueryClient();
  const [text, setText] = useState("");
  const query = text.trim();
  const debounced = useDebouncedValue(query, searchDebounceMs);
  const suggestionsMode = query.length < MIN_QUERY;

  const suggestions = useCommunitySuggestions(suggestionsMode);
  const search = useCommunitySearch(suggestionsMode ? "" : debounced);
  // a query answered before shows at once, before the pause is over
  const cachedNow = suggestionsMode ? undefined : qc.getQueryData<Community[]>(socialQueryKeys.communitySearch(query));
  const results = cachedNow ?? (debounced.length >= MIN_QUERY ? search.data : undefined);
  const searching = !suggestionsMode && (query !== debounced || search.isFetching);

  let body;
  if (suggestionsMode) {
    if (suggestions.isError) body = <p className="text-meta text-warning">{errorText(suggestions.error)}</p>;
    else if (suggestions.isPending) body = <PlaceholderCards />;
    else if (suggestions.data.length === 0)
      body = <EmptyState icon={<CompassIcon />} text={t("explore.noSuggestions")} className="mt-10" data-slot="no-suggestions" />;
    else
      body = (
        <section data-section="suggestions">
          <h2 className="mb-3 text-caption font-semibold tracking-wide text-muted-foreground uppercase">{t("explore.suggestions")}</h2>
          <Cards communities={suggestions.data} />
        </section>
      );
  } else if (search.isError && !searching && query === debounced) {
    body = <p className="text-meta text-warning">{errorText(search.error)}</p>;
  } else if (!searching && results && results.length === 0) {
    body = <EmptyState icon={<SearchIcon />} text={t("explore.none")} className="mt-10" data-slot="no-results" />;
  } else if (!results || (searching && results.length === 0)) {
    body = <PlaceholderCards />;
  } else {
    body = (
      <section data-section="results">
        <Cards communities={results} />
      </section>
    );
  }

  return (
    <div data-page="explore" className="mx-auto w-full max-w-5xl px-6 py-8">
      <h1 className="text-page font-semibold tracking-tight">{t("explore.title")}</h1>
      <p className="mt-1 text-meta text-muted-foreground">{t("explore.hint")}</p>
      <div className="relative mt-5">
        <SearchIcon
          aria-hidden="true"
          className="pointer-events-none absolute top-1/2 left-3 size-4 -translate-y-1/2 text-muted-foreground"
        />
        <Input
          type="search"
          name="explore-search"
          autoFocus
          autoComplete="off"
          maxLength={50}
          value={text}
          onChange={(event) => setText(event.target.value)}
          placeholder={t("explore.placeholder")}
          aria-label={t("explore.placeholder")}
          aria-busy={searching || undefined}
          className="pr-9 pl-9 [&::-webkit-search-cancel-button]:hidden"
        />
        {searching && (
          <LoaderCircleIcon
            data-slot="searching"
            aria-hidden="true"
            className="absolute top-1/2 right-3 size-4 -translate-y-1/2 animate-spin text-muted-foreground"
          />
        )}
      </div>
      <p data-slot="min-length" className="mt-2 min-h-[1.25rem] text-meta text-muted-foreground">
        {query.length === 1 ? t("explore.minLength") : null}
      </p>
      <div className="mt-3">{body}</div>
    </div>
  );
}
