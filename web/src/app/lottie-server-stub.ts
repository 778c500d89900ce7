// Stands in for the animation player while prerendering: the player touches the DOM when it loads, and the
// background animation only starts in the web view anyway.
const lottie = {
  loadAnimation: () => ({ destroy: () => {} }),
};
export default lottie;
