/* The "On this page" list of an article: links to its h2 and h3 headings,
   the h3 nested under the h2 before them. A small stand-in for the
   bootstrap-toc script that pkgdown's template loads from a CDN, with the
   same call, Toc.init({$nav, $scope}). */
window.Toc = {
  init: function (options) {
    var $nav = options.$nav;
    if (!$nav || !$nav.length) return;
    var $top = $('<ul class="nav nav-pills flex-column"></ul>');
    var $sub = null;
    options.$scope.filter('h2, h3').each(function () {
      var id = this.id || $(this).closest('[id]').attr('id');
      if (!id) return;
      var text = $(this).clone().children('.anchor').remove().end().text().trim();
      var $item = $('<li class="nav-item"></li>').append(
        $('<a class="nav-link"></a>').attr('href', '#' + id).text(text));
      if (this.tagName === 'H2' || !$sub) {
        $top.append($item);
        $sub = this.tagName === 'H2' ? $('<ul class="nav nav-pills flex-column"></ul>').appendTo($item) : null;
      } else {
        $sub.append($item);
      }
    });
    $top.find('ul:empty').remove();
    $nav.append($top);
  }
};
