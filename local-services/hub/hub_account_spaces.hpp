// The hub's account spaces, served on the local fake hub: principals put in one
// space (a principal alone in its space is refused a separation review, as
// there is nothing to separate), the review and execution of a principal
// leaving it, a principal connected into one, a member's consent
// to a partition and the partition itself, and the lookups of operations the
// hub carried out (an unknown one is 404). A review carrier for a partition of
// a space can be written into a home, as another member's computer would get it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/account_space/partition_records.hpp"

#include "remote_services.hpp"

namespace corvanthel::testing {

struct SpaceMembership {
    std::string account_space_id;
    std::uint64_t revision = 0;
};

class HubAccountSpaces {
  public:
    explicit HubAccountSpaces(LocalRemoteServices& services);
    ~HubAccountSpaces();
    HubAccountSpaces(const HubAccountSpaces&) = delete;
    HubAccountSpaces& operator=(const HubAccountSpaces&) = delete;

    // Puts the principals in `space` at `revision`, each answered under its own path.
    void link_space(const std::string& space, std::uint64_t revision,
                    const std::vector<std::string>& principals);
    [[nodiscard]] std::optional<SpaceMembership> membership(const std::string& principal) const;

    // A sealed review splitting `space` into `groups` (the first keeps the space).
    [[nodiscard]] account_space::AccountSpacePartitionReview
    partition_review(const std::string& space,
                     const std::vector<std::vector<std::string>>& groups) const;
    // Writes the review carrier into `home`'s carrier folder and gives its file name.
    std::string write_review_carrier(const std::filesystem::path& home,
                                     const account_space::AccountSpacePartitionReview& review,
                                     const std::string& actor_realm,
                                     const std::string& operation_id,
                                     const std::string& expires_at) const;

    // A member's consent carrier for the review, as that member's computer writes
    // it into `home`'s carrier folder; gives its file name.
    std::string write_consent_carrier(const std::filesystem::path& home,
                                      const account_space::AccountSpacePartitionReview& review,
                                      const std::string& operation_id,
                                      const std::string& expires_at,
                                      const std::string& principal) const;

    // Puts `principal` in `space` beside its members, all of them at the
    // space's next revision, as a new connection of that space.
    void connect(const std::string& space, const std::string& principal);

    // Told of every principal whose space or revision changed, with what it is now.
    void on_moved(std::function<void(const std::string&, const SpaceMembership&)> moved);
    // Told of each principal that separated, with the space it left, once the
    // separation is carried out (whether or not its answer is lost).
    void on_separated(std::function<void(const std::string&, const std::string&)> separated);

    // The next separation or partition `principal` asks for is carried out, but
    // its answer is lost on the way (a 502 reaches the client).
    void lose_next_answer(const std::string& principal);

    // Operations carried out, in order.
    [[nodiscard]] std::vector<std::string> completed_operations() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
    LocalRemoteServices& services_;
};

} // namespace corvanthel::testing
