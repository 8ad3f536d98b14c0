#pragma once

class QWidget;

// Window sizes that follow their content. A form's window keeps its width and takes the height
// that its visible widgets need, so that hiding a text box gives the room back; and it never
// reaches past the screen it is on.
namespace WindowFit {

// Takes the height the content needs at the current width, at most the screen's free height,
// and moves the window back onto the screen if it now reaches past an edge.
void fitHeight(QWidget* window);

// Moves the window so that its frame lies within the free area of its screen.
void keepOnScreen(QWidget* window);

} // namespace WindowFit
