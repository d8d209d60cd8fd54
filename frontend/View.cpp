/*
 * Computes one levelling from all the given tracks, then renders it in the form the view asks for;
 * Full and Json, which show no levelling, get an empty string.
 */
#include "View.h"

bool ShowsLevelling(View view) { return view == View::Summary || view == View::Csv || view == View::Html; }

std::string LevellingView(View view, const std::vector<TrackLevel>& tracks, const LevellingOptions& options,
                          const PageInfo& page)
{
    const Levelling levelling = ComputeLevelling(tracks, options);
    switch (view) {
    case View::Summary:
        return LevellingText(levelling);
    case View::Csv:
        return LevellingCsv(levelling);
    case View::Html:
        return LevellingHtml(levelling, page);
    default:
        return std::string();
    }
}
