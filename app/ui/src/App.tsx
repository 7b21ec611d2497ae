// Root of the interface. Until the account gate and the product shell arrive,
// it shows the gate's first-load state.

import appIcon from "./assets/app-icon.svg";
import heroArt from "./assets/web-hero.svg";

export default function App() {
  return (
    <main
      className="account-gate corvanthel-account-gate"
      data-testid="corvanthel-account-gate"
    >
      <section className="gate-frame" aria-labelledby="gate-heading">
        <div className="gate-brand">
          <div className="gate-art" aria-hidden="true">
            <img className="gate-hero" src={heroArt} alt="" />
            <img className="gate-product-icon" src={appIcon} alt="" />
          </div>
          <p className="gate-eyebrow">CORVANTHEL FOR DESKTOP</p>
          <h1 id="gate-heading">Choose how to continue</h1>
          <p>
            Connect this app to your Corvanthel account. If you don't have an account already, a
            new one will be automatically created for you.
          </p>
        </div>
        <div className="gate-options">
          <article className="gate-card gate-status">
            <span className="gate-mark" aria-hidden="true">
              ⌛
            </span>
            <div>
              <h2>Checking this computer</h2>
              <p>Looking for a validated Corvanthel session and aligned Device Account…</p>
            </div>
          </article>
        </div>
      </section>
    </main>
  );
}
